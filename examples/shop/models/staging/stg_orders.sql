-- depends_on: {{ ref('raw_orders') }}
select
    id as order_id,
    customer_id,
    product_id,
    cast(order_date as date) as order_date,
    cast(quantity as integer) as quantity,
    lower(trim(status)) as status
from {{ source('shop_raw', 'raw_orders') }}
