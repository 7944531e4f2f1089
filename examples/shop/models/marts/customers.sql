with customers as (

    select
        customer_id,
        first_name,
        last_name,
        email,
        country_code
    from {{ ref('stg_customers') }}

),

orders as (

    select
        order_id,
        customer_id,
        order_date,
        status
    from {{ ref('stg_orders') }}

),

payments as (

    select
        order_id,
        amount
    from {{ ref('stg_payments') }}

),

customer_orders as (

    select
        orders.customer_id,
        min(orders.order_date) as first_order_date,
        max(orders.order_date) as most_recent_order_date,
        count(distinct orders.order_id) as number_of_orders,
        sum(case when orders.status = 'returned' then 0 else payments.amount end) as lifetime_value
    from orders
    left join payments
        on orders.order_id = payments.order_id
    group by orders.customer_id

),

repeat_customers as (

    select customer_id
    from orders
    group by customer_id
    having count(*) > 1

)

select
    customers.customer_id,
    customers.first_name,
    customers.last_name,
    customers.email,
    customers.country_code,
    customer_orders.first_order_date,
    customer_orders.most_recent_order_date,
    coalesce(customer_orders.number_of_orders, 0) as number_of_orders,
    coalesce(customer_orders.lifetime_value, 0) as lifetime_value,
    repeat_customers.customer_id is not null as is_repeat_customer,
    case
        when coalesce(customer_orders.lifetime_value, 0) >= 100 then 'gold'
        when coalesce(customer_orders.lifetime_value, 0) >= 40 then 'silver'
        when customer_orders.customer_id is not null then 'bronze'
        else 'registered'
    end as customer_tier
from customers
left join customer_orders
    on customers.customer_id = customer_orders.customer_id
left join repeat_customers
    on customers.customer_id = repeat_customers.customer_id
