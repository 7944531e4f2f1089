with orders as (

    select
        order_id,
        customer_id,
        product_id,
        order_date,
        quantity,
        status
    from {{ ref('stg_orders') }}

),

products as (

    select
        product_id,
        product_name,
        category,
        price
    from {{ ref('stg_products') }}

),

order_payments as (

    select
        order_id,
        sum(amount) as amount_paid,
        count(*) as payment_count
    from {{ ref('stg_payments') }}
    group by order_id

),

joined as (

    select
        orders.order_id,
        orders.customer_id,
        orders.order_date,
        orders.status,
        products.product_name,
        products.category,
        orders.quantity,
        products.price as unit_price,
        orders.quantity * products.price as order_amount,
        coalesce(order_payments.amount_paid, 0) as amount_paid,
        coalesce(order_payments.payment_count, 0) as payment_count
    from orders
    inner join products
        on orders.product_id = products.product_id
    left join order_payments
        on orders.order_id = order_payments.order_id

)

select
    order_id,
    customer_id,
    order_date,
    status,
    product_name,
    category,
    quantity,
    unit_price,
    order_amount,
    amount_paid,
    payment_count,
    order_amount - amount_paid as amount_due,
    row_number() over (
        partition by customer_id
        order by order_date, order_id
    ) as customer_order_number,
    sum(order_amount) over (
        partition by customer_id
        order by order_date, order_id
        rows between unbounded preceding and current row
    ) as customer_running_total
from joined
