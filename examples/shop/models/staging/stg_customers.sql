with source as (

    select * from {{ ref('raw_customers') }}

),

renamed as (

    select
        id as customer_id,
        trim(first_name) as first_name,
        trim(last_name) as last_name,
        lower(trim(email)) as email,
        cast(signup_date as date) as signed_up_on,
        upper(country) as country_code
    from source

)

select * from renamed
